/* What the identity hosts share: opening the library as a player would
 * (LoadLibrary and GetProcAddress on Windows, dlopen and dlsym elsewhere),
 * the generator their inputs come from, and the writer of the output file.
 * Include after defining IDENTITY_PROGRAM (the name messages start with). */
#ifndef VORNI_TESTS_IDENTITY_LOADER_H
#define VORNI_TESTS_IDENTITY_LOADER_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif !defined(VORNI_IDENTITY_LINKED)
#include <dlfcn.h>
#endif

#if !defined(VORNI_IDENTITY_LINKED)

/* The library at path, or NULL after saying why. */
static void* OpenLibrary(const char* path) {
#if defined(_WIN32)
  void* module = (void*)LoadLibraryA(path);
#else
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  if (module == NULL) fprintf(stderr, IDENTITY_PROGRAM ": cannot load %s\n", path);
  return module;
}

/* A symbol's address as a function pointer: the one conversion C leaves to
 * the platform, done through memcpy so that no cast between object and
 * function pointers is needed. */
static int Resolve(void* module, const char* name, void* function, size_t size) {
#if defined(_WIN32)
  FARPROC address = GetProcAddress((HMODULE)module, name);
#else
  void* address = dlsym(module, name);
#endif
  if (address == NULL || sizeof address != size) {
    fprintf(stderr, IDENTITY_PROGRAM ": %s not found\n", name);
    return 0;
  }
  memcpy(function, &address, size);
  return 1;
}

#endif

/* The inputs' generator: integer arithmetic only, so that every target
 * hands the library the same bits. */
static uint32_t Next(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state;
}

typedef struct {
  FILE* out;
  uint64_t bytesWritten;
  unsigned char* buffer;
} Writer;

static void Put(Writer* writer, const void* data, size_t size) {
  fwrite(data, 1, size, writer->out);
  writer->bytesWritten += size;
}

#endif
