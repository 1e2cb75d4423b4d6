/*
 * search.h - quillfen._quillfen.search_archives, on vlx_search.h.
 */
#ifndef QUILLFEN_PYTHON_SEARCH_H
#define QUILLFEN_PYTHON_SEARCH_H

#include <pybind11/pybind11.h>

void defineSearch(pybind11::module_ &m);

#endif
