/* Calls every export once and shows what comes back. */
#include <stdio.h>

#include "qarvex.h"

int main(void) {
    printf("rsa_SetPuKey(\"\") = %u\n", (unsigned)rsa_SetPuKey(""));
    printf("rsa_PuEnc(0, \"hello\") = \"%s\"\n", rsa_PuEnc(0, "hello"));
    printf("rsa_Free(0) = %d\n", (int)rsa_Free(0));
    return 0;
}
