import sys

from voxtrel.run.cli import main

sys.exit(main())
