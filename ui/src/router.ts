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
    // The window opens the entry document by its file name ("/index.html"), which is no route:
    // that path, like any other the router does not know, is the home page rather than a blank one.
    { path: '/:unknown(.*)*', redirect: '/' },
  ],
})
