#pragma once
// The --probe mode: detection diagnostics printed after the first refresh.
namespace Tollbeam::Probe {
// Takes over the process; returns the exit status.
int run(int argc, char** argv);
}
