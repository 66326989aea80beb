"""Model selection: the estimators are scikit-learn estimators, so Pipeline, cross_val_score and
GridSearchCV work as with any tree. Here a grid search tunes a routing tree on the wine data and a
binary tree is tuned the same way beside it.

    python examples/model_selection.py
"""
from sklearn.datasets import load_wine
from sklearn.model_selection import GridSearchCV, StratifiedKFold, cross_val_score, train_test_split
from sklearn.tree import DecisionTreeClassifier

from quorvex_trees import QuorvexTreeClassifier


def main():
    X, y = load_wine(return_X_y=True, as_frame=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0, stratify=y)
    folds = StratifiedKFold(n_splits=4, shuffle=True, random_state=0)

    default = cross_val_score(QuorvexTreeClassifier(random_state=0), X_train, y_train, cv=folds)
    print(f"routing tree with its defaults: cross-validated accuracy {default.mean():.3f}")

    grid = {"max_leaf_nodes": [4, 8, 16], "num_partitions": [2, 3], "inner_max_leaf_nodes": [2, 4]}
    search = GridSearchCV(QuorvexTreeClassifier(random_state=0), grid, cv=folds).fit(X_train, y_train)
    print(f"tuned routing tree: {search.best_params_}, cross-validated {search.best_score_:.3f}, "
          f"test {search.score(X_test, y_test):.3f}")

    cart_grid = {"max_leaf_nodes": [4, 8, 16], "min_samples_leaf": [1, 5]}
    cart = GridSearchCV(DecisionTreeClassifier(random_state=0), cart_grid, cv=folds).fit(X_train, y_train)
    print(f"tuned binary tree:  {cart.best_params_}, cross-validated {cart.best_score_:.3f}, "
          f"test {cart.score(X_test, y_test):.3f}")

    best = search.best_estimator_
    top = sorted(zip(best.feature_importances_, X.columns), reverse=True)[:3]
    print("most important columns of the tuned tree:", ", ".join(f"{name} ({share:.2f})" for share, name in top))


if __name__ == "__main__":
    main()
