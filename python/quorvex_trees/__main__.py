"""`python -m quorvex_trees`: the quorvex-trees command line."""
from ._cli import main

raise SystemExit(main())
