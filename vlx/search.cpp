/*
 * search.cpp - placeholder for the search mode until it lands.
 */
#include "vlx/tool.h"

#include <cstdio>

uint8_t *decodedBuffer = nullptr;
int64_t decodedSize = 0;

int runSearch(char **)
{
    printf("Search mode is not available in this build.\n");
    return 1;
}
