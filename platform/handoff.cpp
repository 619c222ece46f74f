// Messages between processes: not yet implemented.
#include "internal.h"

bool handoff_publish(HWND) { return false; }
void handoff_unpublish(HWND) {}
bool handoff_service() { return false; }
void handoff_wait_fds(std::vector<pollfd>&) {}
HWND handoff_find(const char*) { return nullptr; }
bool handoff_is_remote(HWND) { return false; }
LRESULT handoff_send(HWND, UINT, WPARAM, LPARAM) { return -1; }
void handoff_set_deadline_ms(int) {}
