// The gatewarden program.
int main() { return 0; }
