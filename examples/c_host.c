/* SPDX-License-Identifier: MIT */
/* A host program in C: cleans up one recording through the library's
   export, as a program on the device would.

     c_host SOURCE [DESTINATION]

   The host, not the library, chooses how its command line becomes wide
   characters: here through the user's locale. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <quobrel/dede_zizod.h>

static wchar_t* Widen(const char* text) {
  size_t length = mbstowcs(NULL, text, 0);
  if (length == (size_t)-1) return NULL;
  wchar_t* wide = malloc((length + 1) * sizeof *wide);
  if (wide != NULL) mbstowcs(wide, text, length + 1);
  return wide;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s SOURCE [DESTINATION]\n", argv[0]);
    return 2;
  }
  setlocale(LC_ALL, "");
  wchar_t* source = Widen(argv[1]);
  wchar_t* destination = Widen(argc == 3 ? argv[2] : argv[1]);
  if (source == NULL || destination == NULL) {
    fprintf(stderr, "%s: a path is not valid in this locale\n", argv[0]);
    return 2;
  }
  int result = DedeZizod(source, destination);
  free(source);
  free(destination);
  return result == 999 ? 0 : 1;
}
