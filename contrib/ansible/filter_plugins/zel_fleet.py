# The fleet playbooks' filters live in the collection
# (collection/plugins/filter/zel_fleet.py); the playbooks beside this
# directory load them from there, so that both use one copy.
import importlib.util
import os

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "collection", "plugins",
                     "filter", "zel_fleet.py")
_SPEC = importlib.util.spec_from_file_location("zel_fleet_collection", _PATH)
_MODULE = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_MODULE)
globals().update({k: v for k, v in vars(_MODULE).items() if not k.startswith("__")})
FilterModule = _MODULE.FilterModule
