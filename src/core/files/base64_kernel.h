// How the lenient base64 decoder moves through long runs of alphabet characters. The decoder
// picks the fastest way that this processor offers; the decoded bytes never depend on the
// choice. Tests and benchmarks may pin one, to check or measure each.
#pragma once

enum class Base64Kernel {
  kPortable,  // plain C++, eight characters at a time
  kAvx2,      // x86 with AVX2, 32 characters at a time
  kAvx512,    // x86 with AVX-512 VBMI and VBMI2, 64 characters at a time
};

// Whether this processor can run the kernel.
bool Base64KernelAvailable(Base64Kernel kernel);
// The kernel in use: the fastest available one unless a test pinned another.
Base64Kernel ActiveBase64Kernel();
// Pins the kernel for the rest of the run; false, and nothing changes, when this processor
// cannot run it. Not for use while another thread decodes.
bool UseBase64Kernel(Base64Kernel kernel);
// "portable", "avx2" or "avx512".
const char* Base64KernelName(Base64Kernel kernel);
