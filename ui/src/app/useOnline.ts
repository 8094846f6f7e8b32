import { useEffect, useState } from 'react';
import { useServices } from './services';

export function useOnline(): boolean {
  const { connectivity } = useServices();
  const [online, setOnline] = useState(() => connectivity.isOnline());
  useEffect(() => connectivity.subscribe(setOnline), [connectivity]);
  return online;
}
