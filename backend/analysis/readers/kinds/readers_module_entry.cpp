// The readers module's one exported symbol: its table.
#include "backend/analysis/readers/kinds/kinds.h"

namespace {

// Entries match the table's fields by position, so a reader added or moved here must change in
// ReaderModuleTable in the same way.
const quorvane::analysis::ReaderModuleTable kTable{
    quorvane::analysis::READER_MODULE_VERSION,
    sizeof(quorvane::analysis::ReaderModuleTable),
    &quorvane::analysis::kinds::read_pdf,
    &quorvane::analysis::kinds::read_docx,
    &quorvane::analysis::kinds::read_pptx,
    &quorvane::analysis::kinds::read_excel,
    &quorvane::analysis::kinds::read_csv,
    &quorvane::analysis::kinds::read_image_metadata,
    &quorvane::analysis::kinds::read_audio_metadata,
    &quorvane::analysis::kinds::read_archive_index,
    &quorvane::analysis::kinds::check_image_bytes,
};

}  // namespace

// C linkage keeps the symbol's name unmangled; the table is static, so callers must not free it.
extern "C" __attribute__((visibility("default"))) const quorvane::analysis::ReaderModuleTable*
quorvane_reader_module() {
  return &kTable;
}
