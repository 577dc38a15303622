#pragma once
// The one start of the image library (libvips) in the service and in the
// desktop host; every user of the library calls it before its first image.
// It starts the library once per process with no operation cache (each
// image is used once; a cache would keep files open and pixels alive) and
// one worker thread: with more, the library can lose a truncated image's
// read error and hand a cut file back as an image, one worker always
// reports it.
// Thread-safe: yes; calls after the first return at once.
namespace quorvane {

// Throws std::runtime_error (with the library's message) when it cannot
// start; every later call throws the same.
void start_image_library();

}  // namespace quorvane
