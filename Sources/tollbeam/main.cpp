// The helper tool that Claude Code runs for its hooks and its status line.
int main() { return 0; }
