/* A driver library of the other bitness: one entry point, never called. The 64-bit program that
   finds it beside itself must say that it is built for another bitness. */
__declspec(dllexport) int __stdcall FT_Open(int device, void** handle) {
  (void)device;
  (void)handle;
  return 2;
}
