"""The random model compiler behind tools/random-models: graph, shapes, ops
and flow (what a graph is made of), generator (a whole model and its
configuration), runner and judge (compiling it and reading the verdict),
pool (the numeric checker's worker processes), minimise, and driver (the
command line)."""
