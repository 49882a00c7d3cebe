/* A stand-in for a video player's RealVideo decoder library: a position-
 * independent shared object with two exported functions, an exported data
 * object and a local helper, built with arm-none-eabi-gcc -shared. */
int rv40_frames_decoded = 0;
const char rv40_version[] = "stand-in 1.0";

static int clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

int RV40toYUV420Init(int width, int height) {
    rv40_frames_decoded = 0;
    return width * height;
}

int RV40toYUV420Transform(const unsigned char *in, unsigned char *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = (unsigned char)clamp(in[i] * 2 - 16);
    return ++rv40_frames_decoded;
}
