#include <cstdio>

int main() {
  std::printf("brelm-agent-runner %s\n", BRELM_VERSION);
  return 0;
}
