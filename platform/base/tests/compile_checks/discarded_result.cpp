// Must NOT compile cleanly: a discarded Result is diagnosed. DISCARD selects the faulty line; the
// same file without it is the control that shows the diagnostic comes from that line alone.
#include "tarnex/base/result.h"

tarnex::Result<int, int> produce() { return 1; }

int main() {
#ifdef DISCARD
  produce();
#else
  return *produce();
#endif
}
