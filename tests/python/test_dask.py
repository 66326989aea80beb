"""Scaling out on Dask, against a real LocalCluster of two worker processes: a grid search run through
joblib's Dask backend scores like the local one, and map_partitions predictions over a Dask DataFrame
equal the local predictions and are computed on the workers."""
import logging
import os

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV

from quorvex_trees import QuorvexTreeClassifier, QuorvexTreeRegressor

pd = pytest.importorskip("pandas")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
joblib = pytest.importorskip("joblib")
dask = pytest.importorskip("dask")


@pytest.fixture(scope="module")
def client():
    # Generous timeouts: worker processes start slowly on a loaded machine, and that is not a failure.
    with dask.config.set({"distributed.comm.timeouts.connect": "120s", "distributed.comm.timeouts.tcp": "120s"}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=120)
            yield client


def frame(n, seed):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"amount": rng.lognormal(3, 1, n).round(2), "hour": rng.integers(0, 24, n).astype(float),
                         "channel": rng.choice(["card", "online", "phone"], n)})
    data.loc[rng.random(n) < 0.05, "amount"] = np.nan
    data.loc[rng.random(n) < 0.05, "channel"] = None
    odd = (data.hour < 6) | (data.hour > 22)
    label = np.where((odd & (data.amount > 40)) ^ (rng.random(n) < 0.05), "yes", "no")
    return data, label, data.amount.fillna(0) * np.where(odd, 2.0, 1.0)


def test_grid_search_on_the_workers_scores_like_the_local_one(client):
    X, y, _ = frame(600, seed=0)
    grid = {"max_leaf_nodes": [4, 8], "num_partitions": [2, 3]}
    with joblib.parallel_backend("dask"), distributed.get_task_stream(client) as tasks:
        remote = GridSearchCV(QuorvexTreeClassifier(random_state=0), grid, cv=3, n_jobs=-1).fit(X, y)
    assert len(tasks.data) >= 4  # the fits ran as tasks on the cluster (joblib batches them)
    here = GridSearchCV(QuorvexTreeClassifier(random_state=0), grid, cv=3).fit(X, y)
    np.testing.assert_array_equal(remote.cv_results_["mean_test_score"], here.cv_results_["mean_test_score"])
    assert remote.best_params_ == here.best_params_


def on_worker(partition, model, proba):
    """Predictions of one partition, with the process that made them."""
    X = partition[model.feature_names_in_]
    result = (pd.DataFrame(model.predict_proba(X), index=partition.index, columns=list(model.classes_)) if proba
              else pd.DataFrame({"prediction": model.predict(X)}, index=partition.index))
    return result.assign(pid=os.getpid())


@pytest.mark.parametrize("estimator, proba", [(QuorvexTreeClassifier, False), (QuorvexTreeClassifier, True),
                                              (QuorvexTreeRegressor, False)])
def test_map_partitions_predicts_on_the_workers_what_the_local_model_predicts(client, estimator, proba):
    X, labels, amounts = frame(800, seed=1)
    target = labels if estimator is QuorvexTreeClassifier else amounts
    model = estimator(max_leaf_nodes=8, random_state=0).fit(X, target)
    new = frame(3000, seed=2)[0]
    local = on_worker(new, model, proba).drop(columns="pid")
    meta = local.iloc[:0].assign(pid=np.int64(0))
    scattered = client.scatter(model, broadcast=True)
    remote = dd.from_pandas(new, npartitions=6).map_partitions(on_worker, scattered, proba, meta=meta)
    remote = client.compute(remote).result(timeout=120)
    worker_pids = set(client.run(os.getpid).values())
    assert set(remote.pop("pid")) <= worker_pids and os.getpid() not in worker_pids
    pd.testing.assert_frame_equal(remote.sort_index(), local.sort_index())
