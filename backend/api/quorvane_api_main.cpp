// Entry of the local API service; the wiring grows as packages land.
int main() { return 0; }
