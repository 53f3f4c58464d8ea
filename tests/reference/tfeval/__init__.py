"""The parts of the reference evaluator; tfref.py beside this folder is the
entry that gathers them."""
