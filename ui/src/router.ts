import { createRouter, createWebHistory } from 'vue-router'

export const router = createRouter({
  history: createWebHistory('/'),
  routes: [
    { path: '/', name: 'dashboard', component: () => import('./pages/Dashboard.vue') },
    { path: '/setup', name: 'setup', component: () => import('./pages/Setup.vue') },
    { path: '/settings', name: 'settings', component: () => import('./pages/Settings.vue') },
    {
      path: '/conversation/:leadId',
      name: 'conversation',
      component: () => import('./pages/Conversation.vue'),
    },
  ],
})
