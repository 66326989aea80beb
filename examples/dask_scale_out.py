"""Scaling out with Dask (pip install "QuorvexTrees[dask]"): a grid search whose fits run on the
workers of a Dask cluster through joblib, then predictions for a Dask DataFrame too large for one
machine, computed partition by partition on the workers.

Here the cluster is a LocalCluster of two worker processes on this machine; with a real cluster only
the Client changes: Client("tcp://scheduler:8786").

    python examples/dask_scale_out.py
"""
import logging

import dask.dataframe as dd
import joblib
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster
from sklearn.model_selection import GridSearchCV

from quorvex_trees import QuorvexTreeClassifier


def transactions(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"amount": rng.lognormal(3, 1, n).round(2), "hour": rng.integers(0, 24, n),
                          "channel": rng.choice(["card", "online", "phone"], n)})
    odd_hours = (frame.hour < 6) | (frame.hour > 22)
    frame["fraud"] = np.where((odd_hours & (frame.amount > 40)) ^ (rng.random(n) < 0.05), "yes", "no")
    return frame


def predict_partition(partition, model):
    """Runs on a worker: one pandas partition in, its predictions out (same index, so they line up)."""
    return pd.Series(model.predict(partition[model.feature_names_in_]), index=partition.index, name="fraud")


def main():
    train = transactions(3000, seed=0)
    X, y = train.drop(columns=["fraud"]), train["fraud"]
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, Client(cluster) as client:
        print(f"cluster with {len(client.scheduler_info()['workers'])} workers")

        # 1. Hyper-parameter search: every (setting, fold) fit is a task on a worker.
        grid = {"max_leaf_nodes": [4, 16], "num_partitions": [2, 3]}
        with joblib.parallel_backend("dask"):
            search = GridSearchCV(QuorvexTreeClassifier(random_state=0), grid, cv=3, n_jobs=-1).fit(X, y)
        print(f"best settings {search.best_params_}, cross-validated accuracy {search.best_score_:.3f}")

        # 2. Batch prediction: the fitted tree is sent to the workers once and applied to each partition.
        new = dd.from_pandas(transactions(20000, seed=1).drop(columns=["fraud"]), npartitions=8)
        model = client.scatter(search.best_estimator_, broadcast=True)
        predictions = new.map_partitions(predict_partition, model, meta=("fraud", object)).compute()
        print(f"{len(predictions)} transactions scored; flagged as fraud: {(predictions == 'yes').mean():.1%}")


if __name__ == "__main__":  # worker processes import this file: start the cluster only when run
    main()
