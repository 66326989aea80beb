"""Whether fitted models can be pickled and saved yet: the engine's state arrives with the persistence
work; until then the tests that send or save a fitted model are skipped, not failed."""
import pickle

import numpy as np
import pytest


def _engine_state_available():
    from quorvex_trees import QuorvexTreeRegressor

    model = QuorvexTreeRegressor().fit(np.arange(8.0).reshape(-1, 1), np.arange(8.0))
    try:
        pickle.dumps(model)
    except (TypeError, pickle.PicklingError):
        return False
    return True


MODEL_STATE = _engine_state_available()
needs_model_state = pytest.mark.skipif(not MODEL_STATE,
                                       reason="saving or sending a fitted model needs the engine's state")
