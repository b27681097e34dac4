#include <cstdio>

int main() {
  std::printf("dovrelinth %s\n", DOVRELINTH_VERSION);
  return 0;
}
