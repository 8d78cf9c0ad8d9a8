#include <cstdio>

int main() {
  std::puts("rovedizi-engine 0.4.0");
  return 0;
}
