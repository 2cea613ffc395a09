#pragma once
// Process start: folder and defaults migration, the command-line modes, then
// the application with its delegate.
namespace Tollbeam::Launcher {
int main(int argc, char** argv);
}
