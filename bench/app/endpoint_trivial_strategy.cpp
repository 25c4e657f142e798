// The cheapest strategy there is: no output, exit status 0 at once. Plain C
// apart from the file name, so it costs no more to start than a C program.
int main() { return 0; }
