// Store: the base of a page's controller. The owner keeps its fields and
// builds its state from them (`build`); every change goes through `emit`
// (or `update`), which builds a new state object and tells the subscribers.
// React reads it through useSyncExternalStore (`useStoreState`), so a state
// object never changes once published. A concern of its own (templates,
// host actions) sits in a helper class the store owns, handed the few
// store operations it needs.
//
// Single-threaded (the page's UI thread); nothing is published after
// `dispose`, so the results of work still under way then are dropped.

import { useEffect, useState, useSyncExternalStore, type DependencyList } from "react";

export abstract class Store<S> {
  private readonly listeners = new Set<() => void>();
  private state: S | null = null;
  protected disposed = false;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The last published state; the same object until the next change. */
  getState = (): S => (this.state ??= this.build());

  /** The state as the owner's fields stand now. */
  protected abstract build(): S;

  /** Publishes the state as it stands now. */
  protected emit(): void {
    if (this.disposed) return;
    this.state = this.build();
    for (const listener of [...this.listeners]) listener();
  }

  /** Makes a change to the owner's fields and publishes it; after `dispose` nothing happens. */
  protected update(change: () => void): void {
    if (this.disposed) return;
    change();
    this.emit();
  }

  dispose(): void {
    this.disposed = true;
    this.listeners.clear();
  }
}

/** A store's state in a component, which renders again with every change. */
export function useStoreState<S>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, store.getState);
}

/**
 * A store of the component's own: `open` makes (and starts) one as the
 * component mounts and again when `deps` change, so a second mount in
 * development gets a fresh one; `attach` may tie it to the window for as
 * long as it lives. It is disposed when replaced or unmounted; null until
 * the first one is made.
 */
export function useOwnStore<T extends Store<unknown>>(
  open: () => T,
  deps: DependencyList,
  attach?: (store: T) => () => void,
): T | null {
  const [store, setStore] = useState<T | null>(null);
  useEffect(() => {
    const made = open();
    setStore(made);
    const detach = attach?.(made);
    return () => {
      detach?.();
      made.dispose();
    };
  }, deps);
  return store;
}
