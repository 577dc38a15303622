#pragma once
// The application identity and the main window's settings (the version is
// the build's, in the generated quorvane_version.h).
// Thread-safe: constants only.
namespace quorvane::desktop {

inline constexpr const char* kAppIdentifier = "com.quorvane.desktop";
inline constexpr const char* kProductName = "Quorvane";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kAppScheme = "quorvane";
inline constexpr const char* kAppOrigin = "quorvane://localhost";
inline constexpr const char* kStartPage = "quorvane://localhost/index.html";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 640;

}  // namespace quorvane::desktop
