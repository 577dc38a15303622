// The history list state: the entries, their loading and error, the status
// filter and the debounced text filter, and the two-step deletion.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { ApiClient } from "../../lib/api";
import type { HistoryEntry } from "../../lib/api-types";
import { toUserMessage } from "../../lib/errors";
import { filterHistory, type HistoryFilter } from "./history-model";

export const LIST_FILTER_DELAY_MS = 200;

export interface HistoryListModel {
  history: HistoryEntry[];
  loading: boolean;
  error: string | null;
  query: string;
  filter: HistoryFilter;
  filteredHistory: HistoryEntry[];
  pendingDeleteId: string | null;
  deletingId: string | null;
  loadHistory: () => Promise<HistoryEntry[] | null>;
  requestDelete: (id: string) => void;
  cancelDelete: () => void;
  confirmDelete: () => Promise<string | null>;
  setHistory: (entries: HistoryEntry[]) => void;
  setError: (error: string | null) => void;
  setQuery: (query: string) => void;
  setFilter: (filter: HistoryFilter) => void;
}

export function useHistoryList(client: ApiClient, { autoLoad = true }: { autoLoad?: boolean } = {}): HistoryListModel {
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [loading, setLoading] = useState(autoLoad);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [debouncedQuery, setDebouncedQuery] = useState("");
  const [filter, setFilter] = useState<HistoryFilter>("all");
  const [pendingDeleteId, setPendingDeleteId] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const latestLoad = useRef(0);

  useEffect(() => {
    const timer = window.setTimeout(() => setDebouncedQuery(query), LIST_FILTER_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [query]);

  const loadHistory = useCallback(async () => {
    const ticket = ++latestLoad.current;
    setLoading(true);
    setError(null);
    try {
      const entries = await client.getHistory();
      // an older load that answers late must not replace a newer list
      if (ticket === latestLoad.current) setHistory(Array.isArray(entries) ? entries : []);
      return entries;
    } catch (caught) {
      if (ticket === latestLoad.current) setError(toUserMessage(caught, "读取历史记录失败"));
      return null;
    } finally {
      if (ticket === latestLoad.current) setLoading(false);
    }
  }, [client]);

  useEffect(() => {
    if (autoLoad) void loadHistory();
  }, [autoLoad, loadHistory]);

  const confirmDelete = useCallback(async () => {
    const id = pendingDeleteId;
    if (!id) return null;
    setDeletingId(id);
    setError(null);
    try {
      await client.deleteHistoryEntry(id);
      setHistory((entries) => entries.filter((entry) => entry.execution_id !== id));
      setPendingDeleteId(null);
      return id;
    } catch (caught) {
      setError(toUserMessage(caught, "删除记录时发生错误"));
      return null;
    } finally {
      setDeletingId(null);
    }
  }, [client, pendingDeleteId]);

  const filteredHistory = useMemo(
    () => filterHistory(history, filter, debouncedQuery),
    [history, filter, debouncedQuery],
  );

  return {
    history,
    loading,
    error,
    query,
    filter,
    filteredHistory,
    pendingDeleteId,
    deletingId,
    loadHistory,
    requestDelete: setPendingDeleteId,
    cancelDelete: () => setPendingDeleteId(null),
    confirmDelete,
    setHistory,
    setError,
    setQuery,
    setFilter,
  };
}
