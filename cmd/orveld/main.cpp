/*
 * Process entry point: passes the command-line arguments unchanged to orveld::cmd::Main and
 * returns its status.
 */
#include "cmd/orveld/server.h"

int main(int argc, char** argv) { return orveld::cmd::Main(argc, argv); }
