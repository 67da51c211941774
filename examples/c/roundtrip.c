/* A C host: generates a key pair with rsa_GetKey, imports both halves, encrypts and decrypts a
 * text, signs it and checks the signature, then frees the handles.
 * Usage: qarvex_example_c [FOLDER]   (the key files are written there; default ".") */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qarvex.h"

/* The whole file as a zero-terminated text, or NULL. */
static char* read_text(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    char* text = NULL;
    size_t size = 0;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        char* grown = realloc(text, size + got + 1);
        if (grown == NULL) {
            free(text);
            fclose(file);
            return NULL;
        }
        text = grown;
        memcpy(text + size, buffer, got);
        size += got;
        text[size] = '\0';
    }
    fclose(file);
    return text;
}

static int fail(const char* step) {
    fprintf(stderr, "failed: %s\n", step);
    return 1;
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".";
    char publicPath[4096];
    char privatePath[4096];
    snprintf(publicPath, sizeof publicPath, "%s/example_public.pem", folder);
    snprintf(privatePath, sizeof privatePath, "%s/example_private.pem", folder);

    if (rsa_GetKey(2048, publicPath, privatePath) != 1) {
        return fail("rsa_GetKey");
    }
    printf("rsa_GetKey(2048) wrote %s and %s\n", publicPath, privatePath);

    char* publicPem = read_text(publicPath);
    char* privatePem = read_text(privatePath);
    KeyHandle publicKey = rsa_SetPuKey(publicPem);
    KeyHandle privateKey = rsa_SetPiKey(privatePem);
    free(publicPem);
    if (privatePem != NULL) {
        memset(privatePem, 0, strlen(privatePem)); /* no key material left in freed memory */
        free(privatePem);
    }
    if (publicKey == 0 || privateKey == 0) {
        return fail("rsa_SetPuKey / rsa_SetPiKey");
    }

    const char* message = "Meet me at the harbour at nine.";
    /* The result belongs to the library until the next rsa_PuEnc: copy what must outlive it. */
    char* ciphertext = strdup(rsa_PuEnc(publicKey, message));
    printf("rsa_PuEnc  -> %.40s... (%zu Base64 characters)\n", ciphertext, strlen(ciphertext));
    const char* plaintext = rsa_PiDec(privateKey, ciphertext);
    printf("rsa_PiDec  -> %s\n", plaintext);
    int ok = strcmp(plaintext, message) == 0;
    free(ciphertext);

    char* signature = strdup(rsa_Sign(privateKey, message));
    printf("rsa_Sign   -> %.40s...\n", signature);
    int32_t valid = rsa_Check(publicKey, message, signature);
    int32_t tampered = rsa_Check(publicKey, "Meet me at the harbour at ten.", signature);
    printf("rsa_Check  -> %d for the text, %d for a changed text\n", (int)valid, (int)tampered);
    ok = ok && valid == 1 && tampered == 0;
    free(signature);

    ok = ok && rsa_Free(publicKey) == 1 && rsa_Free(privateKey) == 1;
    ok = ok && rsa_Free(publicKey) == 0; /* a freed handle is refused */
    printf("rsa_Free   -> both handles released\n");
    return ok ? 0 : fail("round trip");
}
