/*
 * Defines the atomics that the header's inline functions share.
 */
#include "sql/exec/pipeline/statement_control.h"

namespace tabulon::sql::detail {

// Stays nonzero until take_interrupt() clears it.
std::atomic<int> g_interrupt{0};
std::atomic<uint64_t> g_rowsRead{0};

}  // namespace tabulon::sql::detail
