// The module's two exports, from the project's entry (zev/entry.hpp): entry_point reads the
// hyperparameters (one JSON object) and calls the solver; any panic on the way, also one deferred
// by a destructor (a cuBLAS handle that fails to be destroyed), has its message written to
// standard error and becomes the error "Panic occurred calling solve_challenge". help prints the
// solver's help.
#include "exact_search.hpp"
#include "zev/entry.hpp"

ZEV_SOLVER_MODULE(zev::examples::exact_search::solve_challenge, zev::examples::exact_search::help)
