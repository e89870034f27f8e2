/* Preloaded into 32-bit Wine when it runs under QEMU's user-mode emulator (the i686 tests).
 *
 * Wine reserves the 32-bit address space at every start with mmap(MAP_FIXED_NOREPLACE) and halves
 * the range after each refusal, down to 64 KiB. The emulator (QEMU 7.2) does not know that flag:
 * it treats the address as a hint and maps the range somewhere else, which Wine counts as a
 * refusal. Every start then makes some 130 000 mappings and takes one to three minutes. Here the
 * flag means what the kernel makes of it: a mapping that is not at the address asked for is
 * undone and the call fails with EEXIST. With it a start takes a second or two.
 *
 * Built without the C library's headers (only libc.so.6 of the i386 architecture, which 32-bit
 * Wine needs anyway), so that the 64-bit build machine's compiler can make it with --target. */

typedef unsigned int zo_size_t;
typedef long long zo_off64_t;

#define ZO_MAP_FIXED_NOREPLACE 0x100000
#define ZO_MAP_FAILED ((void*)-1)
#define ZO_EEXIST 17
#define ZO_RTLD_NEXT ((void*)-1)

extern void* dlsym(void* handle, const char* name);
extern int* __errno_location(void);
extern int munmap(void* addr, zo_size_t length);

typedef void* (*zo_mmap64_fn)(void*, zo_size_t, int, int, int, zo_off64_t);

void* mmap64(void* addr, zo_size_t length, int prot, int flags, int fd, zo_off64_t offset) {
  static zo_mmap64_fn next;
  if (!next) next = (zo_mmap64_fn)dlsym(ZO_RTLD_NEXT, "mmap64");
  void* mapped = next(addr, length, prot, flags, fd, offset);
  if ((flags & ZO_MAP_FIXED_NOREPLACE) && mapped != ZO_MAP_FAILED && mapped != addr) {
    munmap(mapped, length);
    *__errno_location() = ZO_EEXIST;
    return ZO_MAP_FAILED;
  }
  return mapped;
}

void* mmap(void* addr, zo_size_t length, int prot, int flags, int fd, long offset) {
  return mmap64(addr, length, prot, flags, fd, offset);
}
