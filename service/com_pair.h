// The virtual serial port pair's setup tool ("setupc"), which the service runs
// for its callers. On Linux the pair is a pty that the user's program opens
// itself; what the service keeps is the pair's COM name (the registry value
// "PortName" of the pair's first end, machine hive). Each user's COM link
// lives in a folder of that user's own (serial/com_pair.h), never here.
//
// The command line may come as one text (the tray sends it so) or as words.
// Commands (one per run): preinstall, update (nothing to do: 0);
// install <pair> PortName=COM#|COM<n>[,...] [...]; change CNCA<pair>
// RealPortName=COM<n>[,...]; list (one "CNCA<pair> PortName=COM<n>" line per
// pair). Exit codes: 0 done, 87 a command or argument it does not know,
// others from the registry store.
#pragma once

// Runs one command; its exit code.
int setupc_main(int argc, const char* const* argv);
