// The gatewarden program.
#include "gatewarden/main.hpp"

int main(int argc, char** argv) {
    return gatewarden::gatewarden::run_process(argc, argv);
}
