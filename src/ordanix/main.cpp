// ordanix: the console's control-centre daemon.
int main() { return 0; }
