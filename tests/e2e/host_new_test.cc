// A C++ host loads liboxa.so, starts it, and then allocates 150,000,000
// bytes with its own operator new: the library's allocation rule (which
// refuses 100,000,000 bytes or more) is its own, never the host's.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s liboxa.so\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<void (*)()>(dlsym(lib, "InitEngine"));
  if (init == nullptr) {
    fprintf(stderr, "no InitEngine\n");
    return 1;
  }
  init();
  char* block = new (std::nothrow) char[150000000];
  if (block == nullptr) {
    fprintf(stderr, "the host's new of 150,000,000 bytes failed\n");
    return 1;
  }
  memset(block, 1, 150000000);
  delete[] block;
  printf("host allocation after InitEngine passed\n");
  fflush(stdout);
  // The engine's threads run until the process ends.
  _exit(0);
}
