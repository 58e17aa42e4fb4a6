// The steps of the daemon's start-up that come before the device objects: model
// selection, the command line, the web server and the network interface.
#pragma once

#include <string>

namespace startup {

struct Options {
    int modelCode = 0;   // 0 until the MAC address or --model names one
    int variant = -1;
    int hdmi = 0;
};

// Reads the model code and variant from eth0's MAC address; leaves both unset (0 and
// -1) when the address cannot be read as six octets.
void readModelFromMac(Options& options);

// Acts on the command line in order. Returns -1 to go on, or the exit status of an
// option that ends the program (--help, --version, --set-mac-address).
int parseCommandLine(int argc, char** argv, Options& options);

// Writes the web server's configuration when it is missing, then starts or reloads it.
void loadWebServer();

// Brings eth0 up with the given MTU and reports what the interface took.
void setMtu(int target);

// The configuration written when none exists.
extern const char kNginxTemplate[];

} // namespace startup
