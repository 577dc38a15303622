// Fixture of the include rule (never compiled): includes of shared_core,
// domain and app, and a line that only prints an include of api.
#include <string>

#include "backend/app/sessions/session_store.h"
#include "backend/domain/task_records.h"
#include "backend/shared/core/text.h"

inline const char* printed_include() { return "#include \"backend/api/app.h\""; }
