// the display's guardian: a process that puts the monitors and windows back
// when the program ends without doing so itself
#pragma once

// forks it while the process is still one thread, with what records the
// display by its name and what puts it back; where it cannot start, the
// program does without
void start_guardian(void (*record)(const char *display), bool (*put_back)());
// asks it to record the display now, beside the program's own record, with
// the pointer's acceleration from before the library changed it (or -1s)
void guardian_records(const char *display, const int acceleration[3]);
// until it has
void wait_for_guardian();
// the program gave the display back itself: the guardian leaves at once
void dismiss_guardian();
