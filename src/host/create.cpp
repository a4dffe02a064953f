// Placeholder until creation lands.
#include "host/flash_host.h"
bool CFlashHost::Create(bool, int, int) { return false; }
bool CFlashHost::CreateFlashObject() { return false; }
bool CFlashHost::FindFlashControl(wchar_t (&path)[MAX_PATH]) { path[0] = 0; return false; }
