"""Print the pip requirements among argv that are not satisfied in this interpreter."""
import sys
from importlib import metadata

try:
    from packaging.requirements import Requirement
except ImportError:  # pip vendors packaging
    from pip._vendor.packaging.requirements import Requirement

for spec in sys.argv[1:]:
    requirement = Requirement(spec)
    try:
        installed = metadata.version(requirement.name)
    except metadata.PackageNotFoundError:
        print(spec)
        continue
    if requirement.specifier and not requirement.specifier.contains(installed, prereleases=True):
        print(spec)
