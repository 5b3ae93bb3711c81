#include "lib/app.h"

#include <cstdio>

namespace lib {

int run(int, char**) {
  std::fprintf(stderr, "the desktop shell is not built yet\n");
  return 1;
}

}  // namespace lib
