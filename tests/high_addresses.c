/* where a windows process's memory lies: a heap block of the back buffer's
   size, a variable on the stack and a page of its own, a hex address a line */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void)
{
    int on_stack = 0;
    void *heap = malloc(640 * 480 * 2);
    void *page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    printf("%llx\n%llx\n%llx\n", (unsigned long long)(uintptr_t)heap,
           (unsigned long long)(uintptr_t)&on_stack, (unsigned long long)(uintptr_t)page);
    return 0;
}
