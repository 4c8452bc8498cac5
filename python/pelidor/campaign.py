def campaign(*a, **k): raise NotImplementedError
