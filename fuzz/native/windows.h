// The native fuzz build has no Windows headers. The script-line code reports through
// common::Status, which needs only DWORD from them.
#pragma once

typedef unsigned long DWORD;
