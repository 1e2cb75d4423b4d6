/*
 * search.h - quillfen._quillfen.search_data: the search mode's counts and
 * logged lines over one archive's restored data.
 */
#ifndef QUILLFEN_PYTHON_SEARCH_H
#define QUILLFEN_PYTHON_SEARCH_H

#include <pybind11/pybind11.h>

void defineSearch(pybind11::module_ &m);

#endif
