// Stands in for the GPU runtime in the probe's test: the probe only needs the library to load.
extern "C" int zelta_hip_attrappe() {
    return 1;
}
