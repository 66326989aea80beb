"""Categorical data: a data frame with text and boolean columns goes in as it is. Each node groups a
column's categories into bins and sends the bins to its children, so one child may take "Sat or Sun"
and another the working days; missing and unseen values have a route of their own.

    python examples/categorical_data.py
"""
import numpy as np
import pandas as pd
from sklearn.model_selection import cross_val_score

from quorvex_trees import QuorvexTreeRegressor, export_text

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
STORES = ["airport", "centre", "harbour", "mall", "station", "campus"]


def ice_cream_sales(n=2000, seed=0):
    """Daily sales: more at weekends, in warm weather and with a promotion; the centre and the harbour
    sell most. Some temperatures are missing."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"store": rng.choice(STORES, n), "day": rng.choice(DAYS, n),
                          "temperature": rng.normal(18, 7, n).round(1), "promotion": rng.random(n) < 0.2})
    weekend = frame.day.isin(["Sat", "Sun"])
    busy_store = frame.store.isin(["centre", "harbour"])
    sales = (40 + 30 * weekend + 25 * busy_store + 2.0 * frame.temperature.clip(5, 35) + 15 * frame.promotion
             + rng.normal(0, 8, n))
    frame.loc[rng.random(n) < 0.05, "temperature"] = np.nan
    return frame, sales.round(1)


def main():
    X, y = ice_cream_sales()
    print(X.head().to_string(), "\n")

    model = QuorvexTreeRegressor(max_leaf_nodes=10, random_state=0)
    print(f"cross-validated R^2 with 10 leaves: {cross_val_score(model, X, y, cv=5).mean():.3f}\n")

    model.fit(X, y)
    print("categorical columns:", [g["name"] for g in model.feature_groups_ if g["kind"] == "categorical"])
    print(export_text(model, max_depth=2, decimals=1))

    # A day the model never saw, and a missing store, are routed like missing values.
    new = pd.DataFrame({"store": ["centre", None], "day": ["Holiday", "Sat"], "temperature": [25.0, np.nan],
                        "promotion": [False, True]})
    print("predictions for unseen values:", model.predict(new).round(1))


if __name__ == "__main__":
    main()
