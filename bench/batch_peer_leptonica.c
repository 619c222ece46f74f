/* batch_peer_leptonica OUTPUT_FOLDER FILE...: the deskew pipeline with Leptonica, one picture
 * after another: pixRead, pixDeskew's work (pixFindSkewAndDeskew, which pixDeskew calls, at
 * its default reduction, so that the angle it found can be printed), pixWrite in the input's
 * format under the same name in OUTPUT_FOLDER. Prints "FILE ANGLE" per picture, the angle
 * positive when the lines rise to the right; 0 where Leptonica was not sure enough to turn. */
#include <leptonica/allheaders.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    int status = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: batch_peer_leptonica OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    setMsgSeverity(L_SEVERITY_ERROR);
    for (int i = 2; i < argc; ++i) {
        const char* path = argv[i];
        const char* slash = strrchr(path, '/');
        char out[4096];
        l_float32 angle = 0, confidence = 0;
        PIX* pix = pixRead(path);
        PIX* straight;
        if (pix == NULL) {
            fprintf(stderr, "%s: cannot be read\n", path);
            status = 1;
            continue;
        }
        straight = pixFindSkewAndDeskew(pix, 0, &angle, &confidence);
        snprintf(out, sizeof out, "%s/%s", argv[1], slash != NULL ? slash + 1 : path);
        if (straight == NULL || pixWrite(out, straight, pixGetInputFormat(pix)) != 0) {
            fprintf(stderr, "%s: cannot be written\n", out);
            status = 1;
        }
        printf("%s %.4f\n", path, (double)angle);
        pixDestroy(&straight);
        pixDestroy(&pix);
    }
    return status;
}
