#pragma once
// The fake llama-server's answer to --list-devices (see fake_llama_server.cpp's header).

#include <optional>

// With --list-devices among the arguments: prints the device list and gives the exit
// code; nullopt otherwise.
std::optional<int> RunListDevices(int argc, char** argv);
